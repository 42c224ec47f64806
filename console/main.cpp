// qvsql: the terminal SQL console. It reads no command-line arguments.
#include "console/Qvsql.h"

int main() { return qv::qvsql::run(); }
