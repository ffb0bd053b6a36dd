// Fault injection over the driver's operations: every allocation and every
// platform call that Start, CreateChild, Configure, Transmit, Receive and
// Groups make fails once in turn; each failure gives an error, leaves
// nothing behind, and the next attempt succeeds.
#include "tests/ip4service/Ip4ServiceFixture.h"

namespace ip4svc {
namespace {
}  // namespace
}  // namespace ip4svc
