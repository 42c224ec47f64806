// The launcher daemon of a host. Reads no arguments; runs until it is killed.
#include "launcher/qvStarterController.h"

int main() {
    auto controller = qv::make<qv::qvStarterController>();
    controller->runConnection();
}
