#include "binding/HalvoSync.h"

#include <jansson.h>

#include <clocale>
#include <cstdlib>
#include <vector>

#include "base/IniReader.h"
#include "base/Logger.h"
#include "base/PathText.h"
#include "base/Settings.h"
#include "engine/SyncController.h"
#include "platform/FileTests.h"
#include "platform/Log.h"
#include "platform/ShellNotify.h"
#include "store/DBConnection.h"
#include "store/FileInfo.h"

Nan::Persistent<v8::Function>* HalvoSync::constructor = new Nan::Persistent<v8::Function>();

namespace {

// One engine per process: a second start would run a second set of folder
// engines over the same folders and databases.
bool processInitialized = false;

const char* const kHelloLine = "console.log('HELLO FROM CPP MODULE')";

void throwWrong(int position) {
    Nan::ThrowTypeError((std::to_string(position) + ": Wrong arguments").c_str());
}

// Checks the leading arguments against kinds, one letter each ('n' number,
// 'b' boolean, 's' string), in position order; the first one that fails is
// thrown as a type error and the method goes no further.
bool argumentsAre(const Nan::FunctionCallbackInfo<v8::Value>& info, const char* kinds) {
    for (int i = 0; kinds[i] != '\0'; ++i) {
        v8::Local<v8::Value> arg = info[i];
        const bool ok = kinds[i] == 'n' ? arg->IsNumber()
                        : kinds[i] == 'b' ? arg->IsBoolean()
                                          : arg->IsString();
        if (!ok) {
            throwWrong(i);
            return false;
        }
    }
    return true;
}

// The host's integer conversion; false when it threw (the exception then
// stays pending for the script).
bool toInt64(v8::Local<v8::Value> value, int64_t& out) {
    Nan::Maybe<int64_t> converted = Nan::To<int64_t>(value);
    if (converted.IsNothing()) {
        return false;
    }
    out = converted.FromJust();
    return true;
}

bool toBool(v8::Local<v8::Value> value, bool& out) {
    Nan::Maybe<bool> converted = Nan::To<bool>(value);
    if (converted.IsNothing()) {
        return false;
    }
    out = converted.FromJust();
    return true;
}

std::string utf8(v8::Local<v8::Value> value) {
    Nan::Utf8String text(value);
    return *text == nullptr ? std::string() : std::string(*text, static_cast<size_t>(text.length()));
}

std::vector<int64_t> excludedIds(const std::string& text) {
    std::vector<int64_t> ids;
    json_error_t error;
    json_t* array = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
    if (json_is_array(array)) {
        size_t index;
        json_t* element;
        json_array_foreach(array, index, element) {
            if (json_is_string(element)) {
                ids.push_back(decimalValue(json_string_value(element)));
            }
        }
    }
    json_decref(array);
    return ids;
}

// Methods that take one path argument and hand it to the controller.
template <typename Fn>
void withPath(const Nan::FunctionCallbackInfo<v8::Value>& info, SyncController* controller, Fn fn) {
    if (controller == nullptr || !argumentsAre(info, "s")) {
        return;
    }
    fn(controller, utf8(info[0]));
}

// Methods that take one sync id.
template <typename Fn>
void withSyncId(const Nan::FunctionCallbackInfo<v8::Value>& info, SyncController* controller,
                Fn fn) {
    if (controller == nullptr || !argumentsAre(info, "n")) {
        return;
    }
    int64_t id;
    if (!toInt64(info[0], id)) {
        return;
    }
    fn(controller, static_cast<int32_t>(id));
}

}  // namespace

void runJs(const std::string& text) {
    Nan::HandleScope scope;
    Nan::TryCatch tryCatch;
    Nan::MaybeLocal<v8::String> source = Nan::New(text);
    if (source.IsEmpty()) {
        return;
    }
    Nan::MaybeLocal<Nan::BoundScript> script = Nan::CompileScript(source.ToLocalChecked());
    if (script.IsEmpty()) {
        return;
    }
    (void)Nan::RunScript(script.ToLocalChecked());
}

namespace {

// The lines a call of the desktop application logged are out when it returns.
template <Nan::FunctionCallback method>
void thenFlushLogs(const Nan::FunctionCallbackInfo<v8::Value>& info) {
    method(info);
    flushLogs();
}

}  // namespace

void HalvoSync::Init(v8::Local<v8::Object> exports) {
    const char* locale = std::setlocale(LC_ALL, "");
    logOut("locName:%s\n", locale != nullptr ? locale : "(null)");

    v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(thenFlushLogs<New>);
    tpl->SetClassName(Nan::New("HalvoSync").ToLocalChecked());
    tpl->InstanceTemplate()->SetInternalFieldCount(1);

    Nan::SetPrototypeMethod(tpl, "initialize", thenFlushLogs<initialize>);
    Nan::SetPrototypeMethod(tpl, "startSync", thenFlushLogs<startSync>);
    Nan::SetPrototypeMethod(tpl, "stopSync", thenFlushLogs<stopSync>);
    Nan::SetPrototypeMethod(tpl, "addASync", thenFlushLogs<addASync>);
    Nan::SetPrototypeMethod(tpl, "removeASync", thenFlushLogs<removeASync>);
    Nan::SetPrototypeMethod(tpl, "startASync", thenFlushLogs<startASync>);
    Nan::SetPrototypeMethod(tpl, "stopASync", thenFlushLogs<stopASync>);
    Nan::SetPrototypeMethod(tpl, "resumeASync", thenFlushLogs<resumeASync>);
    Nan::SetPrototypeMethod(tpl, "createAnItem", thenFlushLogs<createAnItem>);
    Nan::SetPrototypeMethod(tpl, "removeAnItem", thenFlushLogs<removeAnItem>);
    Nan::SetPrototypeMethod(tpl, "renameAnItem", thenFlushLogs<renameAnItem>);
    Nan::SetPrototypeMethod(tpl, "touch", thenFlushLogs<touch>);
    Nan::SetPrototypeMethod(tpl, "newVersion", thenFlushLogs<newVersion>);
    Nan::SetPrototypeMethod(tpl, "settingChanged", thenFlushLogs<settingChanged>);
    Nan::SetPrototypeMethod(tpl, "notifyExplorer1", thenFlushLogs<notifyExplorer1>);
    Nan::SetPrototypeMethod(tpl, "setFileAttrReadOnly", thenFlushLogs<setFileAttrReadOnly>);
    Nan::SetPrototypeMethod(tpl, "fileIsLocked", thenFlushLogs<fileIsLocked>);

    v8::Local<v8::Function> function = Nan::GetFunction(tpl).ToLocalChecked();
    constructor->Reset(function);
    Nan::Set(exports, Nan::New("HalvoSync").ToLocalChecked(), function);
    flushLogs();
}

NAN_METHOD(HalvoSync::New) {
    if (!info.IsConstructCall()) {
        info.GetReturnValue().SetUndefined();
        return;
    }
    auto* object = new HalvoSync();
    object->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
}

SyncController* HalvoSync::controllerOf(const Nan::FunctionCallbackInfo<v8::Value>& info) {
    HalvoSync* self = Nan::ObjectWrap::Unwrap<HalvoSync>(info.Holder());
    if (self->_controller == nullptr) {
        Nan::ThrowError("HalvoSync is not initialized");
        return nullptr;
    }
    return self->_controller;
}

NAN_METHOD(HalvoSync::initialize) {
    if (processInitialized) {
        Nan::ThrowError("HalvoSync is already initialized");
        return;
    }
    if (!argumentsAre(info, "ssssss")) {
        return;
    }
    if (!info[7]->IsBoolean()) {
        throwWrong(6);
        return;
    }

    // Everything is converted before anything is stored, so a conversion
    // that throws leaves the settings as they were.
    const std::string userText = utf8(info[0]);
    const std::string session = utf8(info[1]);
    const std::string data = utf8(info[2]);
    const std::string marker = utf8(info[3]);
    const std::string host = utf8(info[4]);
    const std::string pomelo = utf8(info[5]);
    // The marker file lives in each folder's root.
    if (!isPathComponent(marker)) {
        throwWrong(3);
        return;
    }
    int64_t unused6, port, enterprise;
    bool unused7, https, altMode;
    if (!toInt64(info[6], unused6) || !toBool(info[7], unused7) || !toInt64(info[8], port) ||
        !toInt64(info[9], enterprise) || !toBool(info[10], https) || !toBool(info[11], altMode)) {
        return;
    }

    processInitialized = true;
    userId = static_cast<int64_t>(std::strtoull(userText.c_str(), nullptr, 10));
    sessionId = session;
    dataDir = data;
    markerFileName = marker;
    hostname = host;
    pomeloHost = pomelo;
    uiPort = static_cast<int32_t>(port);
    enterpriseId = static_cast<int32_t>(enterprise);
    useHttps = https;
    altTransferMode = altMode;

    logOut("99999999999999999999999999999999999\n%d,%d\n999999999999999999999999999999999999999999\n",
           useHttps ? 1 : 0, altTransferMode ? 1 : 0);
    if (altTransferMode) {
        uploadPartSize = -1;
    }

    char language[10] = {};
    if (readIniLanguage(joinPath(dataDir, "SystemSetting.ini"), language, sizeof language) >= 0) {
        logOut("language type:%s\n", language);
        if (std::string(language) == "en") {
            languageType = 1;
        }
    }
    logOut("LANGUAGE-TYPE:%d\n", languageType);

    Nan::ObjectWrap::Unwrap<HalvoSync>(info.Holder())->startController();
}

void HalvoSync::startController() {
    logger = new Logger();
    _controller = new SyncController();
    _controller->initialize();
}

NAN_METHOD(HalvoSync::startSync) {
    if (SyncController* controller = controllerOf(info)) controller->startSync();
}

NAN_METHOD(HalvoSync::stopSync) {
    if (SyncController* controller = controllerOf(info)) controller->stopSync();
}

NAN_METHOD(HalvoSync::addASync) {
    SyncController* controller = controllerOf(info);
    if (controller == nullptr) {
        return;
    }
    if (!argumentsAre(info, "nbsssnn")) {
        return;
    }
    int64_t syncId, createTime, syncType;
    bool localToRemote;
    if (!toInt64(info[0], syncId) || !toBool(info[1], localToRemote) ||
        !toInt64(info[5], createTime) || !toInt64(info[6], syncType)) {
        return;
    }
    const std::string record = utf8(info[2]);
    const std::string localPath = utf8(info[3]);
    const std::string excluded = utf8(info[4]);

    logOut("strInfo:%s\n", record.c_str());
    json_error_t error;
    json_t* parsed = json_loads(record.c_str(), JSON_DECODE_ANY, &error);
    const FileInfo destination = parsed != nullptr ? FileInfo(parsed) : FileInfo();
    json_decref(parsed);
    logOut("actions:%d\n", destination.actions);
    const std::vector<int64_t> ids = excludedIds(excluded);
    // A callback in argument 7 is accepted and never called.
    logOut("syncId:%d\nlocal2Remote:%d\nlocalPath:%s\n", static_cast<int32_t>(syncId),
           localToRemote ? 1 : 0, localPath.c_str());
    controller->addASync(static_cast<int32_t>(syncId), static_cast<int32_t>(syncType),
                         localToRemote, destination, localPath, ids, createTime);
}

NAN_METHOD(HalvoSync::removeASync) {
    withSyncId(info, controllerOf(info), [](SyncController* c, int32_t id) { c->removeASync(id); });
}

NAN_METHOD(HalvoSync::startASync) {
    withSyncId(info, controllerOf(info), [](SyncController* c, int32_t id) { c->startASync(id); });
}

NAN_METHOD(HalvoSync::stopASync) {
    withSyncId(info, controllerOf(info), [](SyncController* c, int32_t id) { c->stopASync(id); });
}

NAN_METHOD(HalvoSync::resumeASync) {
    withSyncId(info, controllerOf(info), [](SyncController* c, int32_t id) { c->resumeASync(id); });
}

NAN_METHOD(HalvoSync::createAnItem) {
    withPath(info, controllerOf(info),
             [](SyncController* c, const std::string& path) { c->createAnItem(path); });
}

NAN_METHOD(HalvoSync::removeAnItem) {
    withPath(info, controllerOf(info),
             [](SyncController* c, const std::string& path) { c->removeAnItem(path); });
}

NAN_METHOD(HalvoSync::newVersion) {
    withPath(info, controllerOf(info),
             [](SyncController* c, const std::string& path) { c->newVersion(path); });
}

NAN_METHOD(HalvoSync::renameAnItem) {
    SyncController* controller = controllerOf(info);
    if (controller == nullptr) {
        return;
    }
    if (!argumentsAre(info, "ss")) {
        return;
    }
    controller->renameAnItem(utf8(info[0]), utf8(info[1]));
}

NAN_METHOD(HalvoSync::touch) {
    SyncController* controller = controllerOf(info);
    if (controller == nullptr) {
        return;
    }
    int64_t state;
    if (!toInt64(info[0], state)) {
        return;
    }
    controller->touch(static_cast<int32_t>(state));
}

NAN_METHOD(HalvoSync::settingChanged) {
    SyncController* controller = controllerOf(info);
    if (controller == nullptr) {
        return;
    }
    runJs("console.log('====setting Changed=====')");
    controller->settingChanged();
}

NAN_METHOD(HalvoSync::notifyExplorer1) {
    runJs(kHelloLine);
    if (!argumentsAre(info, "sns")) {
        return;
    }
    int64_t eventId;
    if (!toInt64(info[1], eventId)) {
        return;
    }
    notifyExplorer_1(utf8(info[0]), static_cast<int32_t>(eventId),
                     decimalValue(utf8(info[2]).c_str()));
}

NAN_METHOD(HalvoSync::setFileAttrReadOnly) {
    runJs(kHelloLine);
    if (!argumentsAre(info, "sn")) {
        return;
    }
    int64_t flag;
    if (!toInt64(info[1], flag)) {
        return;
    }
    ::setFileAttrReadOnly(utf8(info[0]), static_cast<int32_t>(flag) != 0);
}

NAN_METHOD(HalvoSync::fileIsLocked) {
    runJs(kHelloLine);
    if (!argumentsAre(info, "s")) {
        return;
    }
    info.GetReturnValue().Set(Nan::New(::fileIsLocked(utf8(info[0])) ? 1 : 0));
}
