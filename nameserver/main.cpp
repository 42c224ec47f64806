// The name server of an installation. Reads no arguments.
#include "nameserver/regentController.h"

int main() {
    auto controller = qv::make<qv::regentController>();
    controller->runConnection();
}
