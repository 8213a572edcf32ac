// The module's registration with the host: a static initialiser hands the
// module record to node while the module file is mapped into the process.

#include <node.h>

#include "binding/HalvoSync.h"

namespace {

void registerModule(v8::Local<v8::Object> exports, v8::Local<v8::Value>, void*) {
    HalvoSync::Init(exports);
}

node::node_module halvoModule = {
    NODE_MODULE_VERSION,  // the headers' ABI, which the host checks
    0,
    nullptr,
    "binding/Module.cpp",
    registerModule,
    nullptr,
    "halvosync",
    nullptr,
    nullptr,
};

__attribute__((constructor)) void registerModuleAtLoad() { node_module_register(&halvoModule); }

}  // namespace
