// Page 1 as drawn: the rule list, and the rule editor dialog. The draft, how it becomes a rule
// and what each row shows are the core's (core/rule_editing.hpp).
#pragma once

#include "core/rule_editing.hpp"

namespace tagwright {

// Page 1, and the editor dialog (drawn every frame; nothing while it is closed).
void rulesPage(Workspace& w);
void ruleDialog(Workspace& w);

} // namespace tagwright
