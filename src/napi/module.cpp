// The Node-API entry point of tolv.node: defines what the module exports.
#include <napi.h>

namespace {

Napi::Object InitModule(Napi::Env /*env*/, Napi::Object exports) { return exports; }

}  // namespace

NODE_API_MODULE(tolv, InitModule)
