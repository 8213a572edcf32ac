#pragma once

#include <nan.h>

#include <string>

class SyncController;

// The script class through which the desktop application drives the engine.
// One object is initialised once per process; it then owns nothing itself:
// the controller it starts lives until the process ends, whatever happens to
// the script object.
class HalvoSync : public Nan::ObjectWrap {
public:
    static void Init(v8::Local<v8::Object> exports);

    // Never released (the class's constructor function).
    static Nan::Persistent<v8::Function>* constructor;

private:
    HalvoSync() = default;
    ~HalvoSync() override = default;

    static NAN_METHOD(New);
    static NAN_METHOD(initialize);
    static NAN_METHOD(startSync);
    static NAN_METHOD(stopSync);
    static NAN_METHOD(addASync);
    static NAN_METHOD(removeASync);
    static NAN_METHOD(startASync);
    static NAN_METHOD(stopASync);
    static NAN_METHOD(resumeASync);
    static NAN_METHOD(createAnItem);
    static NAN_METHOD(removeAnItem);
    static NAN_METHOD(renameAnItem);
    static NAN_METHOD(touch);
    static NAN_METHOD(newVersion);
    static NAN_METHOD(settingChanged);
    static NAN_METHOD(notifyExplorer1);
    static NAN_METHOD(setFileAttrReadOnly);
    static NAN_METHOD(fileIsLocked);

    void startController();
    // The object's controller; null after throwing into the script when
    // initialize has not run on the object.
    static SyncController* controllerOf(const Nan::FunctionCallbackInfo<v8::Value>& info);

    SyncController* _controller = nullptr;  // not owned: it is never released
};

// Runs a script text in the current context; whatever it throws, or a text
// that does not compile, stays here.
void runJs(const std::string& text);
