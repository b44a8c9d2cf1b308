// Named points inside the long writers (the restore, the data migration and its file copies, a
// pulled sync batch's commit) at which a test stops the process, to show that a kill there
// leaves the library whole, or makes the next step fail as a full disk would. The program itself
// sets no hook, so reaching a point costs one atomic load.
//
// The hook is process-wide and may be called from any thread.
#pragma once

#include <string_view>

namespace kesa::seam {

// Answers 0 to go on, or an errno that a writer asking before an I/O step takes as that step's
// failure.
using Hook = int (*)(std::string_view point);

void set_hook(Hook hook);

int reach(std::string_view point);

}  // namespace kesa::seam
