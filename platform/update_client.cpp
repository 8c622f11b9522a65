#include "update_client.hpp"

#include "shell.hpp"

#include <utility>

namespace tagwright::platform {

std::optional<std::string> NoUpdateClient::attach(Shell&) {
    return std::nullopt;
}

std::string NoUpdateClient::menuLabel() const {
    return "Check for Updates...";
}

void NoUpdateClient::interactiveCheck(Shell& shell) {
    shell.showMessage("Software Update", shell.name() + " " + shell.version() +
                                             " is installed. Downloading and installing updates "
                                             "is not provided on this platform.");
}

UpdateCheck NoUpdateClient::check(std::chrono::milliseconds) {
    return {};
}

void NoUpdateClient::onChange(std::function<void()> listener) {
    m_listener = std::move(listener);
}

} // namespace tagwright::platform
