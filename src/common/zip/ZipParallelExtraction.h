#pragma once

// Writing the entries of an extraction plan on several threads at once,
// with the very result that writing them one after another gives: the
// folders are made first, in order, on the calling thread; then each thread
// (the calling one and its helpers, each with an archive of its own) takes
// the next share of file entries not yet taken (the files of one folder, a
// few dozen at most). When an entry fails, entries after it
// are abandoned (those being written stop at their next block), the entries
// before it are finished, and what entries after it wrote (files, and the
// folders they needed) is deleted again: what stays is what the extraction
// in order leaves, with the first failing entry's error.

#include <cstddef>
#include <functional>

#include "common/files/Dir.h"
#include "common/zip/ZipEntryWriter.h"
#include "common/zip/ZipExtractionPlan.h"
#include "common/zip/ZipSupport.h"

namespace km {

// Extracts plan's entries below target on up to threads threads: writer is
// the calling thread's, openArchive opens the archive once more for each
// helper, whose writers inflate entries up to inflateLimit in memory.
// Throws EZipError as the extraction in order would. Returns the number of
// threads that took part.
unsigned ExtractInParallel(const TZipExtractionPlan& plan, const TDir& target,
                           TZipEntryWriter& writer, unsigned threads, std::size_t inflateLimit,
                           const std::function<TZipPtr()>& openArchive);

}  // namespace km
