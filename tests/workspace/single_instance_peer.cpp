// A later launch for the single-instance tests: hands its arguments to the instance holding the
// lock in FOLDER, from WORKDIR. Exit status: 0 handed over, 2 acquired the lock itself, 1 failed.
// With --as-nobody it first drops to user 65534 (the test runs it so as root).
#include "single_instance.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    int i = 1;
    bool nobody = false;
    if (i < argc && std::strcmp(argv[i], "--as-nobody") == 0) {
        nobody = true;
        ++i;
    }
    if (argc - i < 2) {
        std::fprintf(stderr, "usage: single_instance_peer [--as-nobody] FOLDER WORKDIR ARG...\n");
        return 1;
    }
    if (nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        std::perror("setuid");
        return 1;
    }
    const std::string folder = argv[i];
    tagwright::platform::HandOver self{argv[i + 1],
                                       std::vector<std::string>(argv + i + 2, argv + argc)};
    tagwright::platform::SingleInstance instance(folder);
    const auto answer = instance.request(self, [](tagwright::platform::HandOver) { return true; });
    switch (answer.outcome) {
    case tagwright::platform::SingleInstance::Outcome::HandedOver:
        return 0;
    case tagwright::platform::SingleInstance::Outcome::Acquired:
        return 2;
    case tagwright::platform::SingleInstance::Outcome::Failed:
        std::fprintf(stderr, "%s\n", answer.error.c_str());
        return 1;
    }
    return 1;
}
