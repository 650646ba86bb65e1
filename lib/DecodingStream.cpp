// DecodingStream: not yet written.
