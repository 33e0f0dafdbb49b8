// DriverState with its load values.
#include "api/driver_state.h"

namespace api {

// constinit: the load values are in the image; nothing runs to set them.
constinit DriverState driver_state;

}  // namespace api
