// The toolkit's alert: a small modal panel with a title, a message and a row of buttons, drawn on
// every frame while the caller shows it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagwright {

// Shows the alert named `id` while `shown` holds (and takes it away when it does not) and answers
// the place of the pressed button, or none while unanswered. The buttons stand in their order;
// the last is the primary one and has the keyboard focus when the alert appears: Enter or Space
// presses the focused button and Tab moves the focus (Shift+Tab back). Only a button answers:
// neither Escape nor a click beside the panel does.
std::optional<std::size_t> alert(std::string_view id, bool shown, std::string_view title,
                                 std::string_view message, const std::vector<std::string>& buttons);

} // namespace tagwright
