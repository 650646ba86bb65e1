// GException: copy rule of the message text and the allocation-failure hook. The report is
// printed by the catalogue (print_report), so this module depends on nothing above it.
#include "GException.h"

#include <cstdlib>
#include <cstring>
#include <new>

const char* const out_of_memory_text = ERR_MSG("GException.outofmemory");

namespace {

char* duplicate_text(const char* text) {
  if (text == nullptr || text == out_of_memory_text) return const_cast<char*>(text);
  const size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return const_cast<char*>(out_of_memory_text);
  std::memcpy(copy, text, length + 1);
  return copy;
}

void free_text(char* text) {
  if (text != out_of_memory_text) std::free(text);
}

// Raising needs no memory for the text, so the handler works when the heap is exhausted.
void on_allocation_failure() { G_THROW(out_of_memory_text); }

struct AllocationHookInstaller {
  AllocationHookInstaller() { std::set_new_handler(on_allocation_failure); }
} allocation_hook_installer;

}  // namespace

GException::GException(const char* text, const char* file, int line)
    : message_text_(duplicate_text(text)), source_file_(file), source_line_(line) {}

GException::GException(const GException& other)
    : message_text_(duplicate_text(other.message_text_)),
      source_file_(other.source_file_),
      source_line_(other.source_line_) {}

GException& GException::operator=(const GException& other) {
  if (this != &other) {
    char* copy = duplicate_text(other.message_text_);
    free_text(message_text_);
    message_text_ = copy;
    source_file_ = other.source_file_;
    source_line_ = other.source_line_;
  }
  return *this;
}

GException::~GException() {
  free_text(message_text_);
  message_text_ = nullptr;
  source_file_ = nullptr;
}

const char* GException::message() const {
  return message_text_ != nullptr ? message_text_ : "Invalid exception";
}

void GException::raise(const GException& exception) { throw GException(exception); }

void GException::rethrow_current() { throw; }
