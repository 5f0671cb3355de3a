// Compression of a file's content into the gzip format, from one descriptor to another.
// Stateless; safe from any thread; the caller owns both descriptors.
#pragma once

#include "utils/errors/error.h"

namespace ndfs::file {

// Reads `in` from its current offset to its end and writes one gzip member holding it to
// `out` (fastest compression, as juicefs writes its ".gz" dumps). Returns "read: ...",
// "write: ..." or "gzip: <zlib's reason>".
ndfs::Error GzipCopy(int in, int out);

}  // namespace ndfs::file
