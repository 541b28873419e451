// A scan: every file under the paths hashed, in walk order, its lines
// written in the form asked for.
#pragma once

#include "scan/modes/mode.hpp"
#include "scan/pool/pool.hpp"

namespace zelvo::scan {

// With a namer, each image is looked up as it is printed; its status.
int scan_paths(const Settings &settings, Namer *matcher);

}  // namespace zelvo::scan
