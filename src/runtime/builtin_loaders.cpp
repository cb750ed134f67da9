// The model families built into the library, in the order a default
// registry tries them.
#include "runtime/model_registry.h"

namespace engine::runtime {

LoaderList make_builtin_loaders() {
  LoaderList loaders;
  return loaders;
}

}  // namespace engine::runtime
