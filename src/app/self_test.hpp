// The two packaged tests that an installed copy runs from the command line.
#pragma once

namespace larkspan::app {

// Both return the process exit status (0 pass, 1 fail) and write their report when asked to.
int run_packaged_self_test();
int run_packaged_ui_smoke_test();

}  // namespace larkspan::app
