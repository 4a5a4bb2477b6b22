#pragma once
// The operations of both front-ends, one row each: the window's page calls them by name,
// the remote panel serves them under its URLs. Answers are JSON; a refusal is the error's
// text. The panel (a browser elsewhere) gets passwords and tokens masked, and cannot move
// its own port or password through the settings.

#include "core/op_table.hpp"

namespace orvinex::app {

class App;

// Every row bound to `app`, which must outlive the table.
core::OpTable operationTable(App& app);

}  // namespace orvinex::app
