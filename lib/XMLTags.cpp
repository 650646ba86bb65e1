// XMLTags: not yet written.
