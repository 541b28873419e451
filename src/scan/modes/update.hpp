// --update: brings a list up to date for the paths given, reading only the
// files that are new or whose size or modification time differ from what
// the list recorded, and replaces the list whole.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "engine/kernels.hpp"
#include "scan/pool/pool.hpp"
#include "scan/report/report.hpp"
#include "scan/walk/walk.hpp"

namespace zelvo::scan {

// Once `stop` holds a signal's number, the walk ends: the list is written
// with the lines made until then and the old lines of every file not
// reached, and the summary says so.
int update_list(const std::string &list, const std::vector<std::string> &paths,
                const Filters &filters, const Limits &limits, const engine::Kernel &kernel,
                Report &report, const std::atomic<int> &stop);

}  // namespace zelvo::scan
