// --check: every line of a list is a claim about one file; all the claims
// about one path are checked against one hashing of it. With paths beside
// the list, the audit also names the files there that the list lacks.
#pragma once

#include <string>
#include <vector>

#include "engine/kernels.hpp"
#include "scan/pool/pool.hpp"
#include "scan/report/report.hpp"
#include "scan/walk/walk.hpp"

namespace zelvo::scan {

struct CheckOptions {
    std::vector<std::string> lists;  // "-": standard input
    std::vector<std::string> paths;  // the audit's
    bool quiet = false;              // print only what is not OK
    bool status_only = false;        // print no result and no summary
    bool ignore_missing = false;     // a missing file is no failure
};

int check_lists(const CheckOptions &options, const Filters &filters, const Limits &limits,
                const engine::Kernel &kernel, Report &report);

}  // namespace zelvo::scan
