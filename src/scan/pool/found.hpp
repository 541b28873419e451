// From what the walk finds to the jobs the pool hashes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scan/pool/job.hpp"
#include "scan/walk/walk.hpp"

namespace zelvo::scan {

// How a file found is read: as an archive when its name says it is one
// and archives are opened.
ArchiveKind kind_of(const std::string &name, const Filters &filters);

// Planned bytes of work for every file under the paths: files, bytes. The
// members of archives are counted as they are found.
std::pair<uint64_t, uint64_t> count_work(const std::vector<std::string> &paths,
                                         const Filters &filters, size_t folders);

// Makes `job` hash the file the walk found: as an archive when its name says
// so, its members chosen by the filters. Where the walk failed, the job
// hashes nothing and gives the walk's error.
void take_found(Job &job, Found &found, const Filters &filters);

}  // namespace zelvo::scan
