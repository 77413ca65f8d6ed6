#pragma once

#include <relaymesh/auth_package.h>

namespace CORE {

/// The package "NONE": no token, no proof of identity and no protection.
class AuthNONE : public AuthPackage {
public:
    static AuthPackage* create() { return new AuthNONE; }

    bool serverSetup(bool& done) override { return finish(done); }
    bool serverStep(MsgBinary&, MsgBinary&, bool& done) override { return finish(done); }
    bool clientSetup(const wchar_t*, const wchar_t*, const wchar_t*) override { return true; }
    bool clientStep(MsgBinary*, MsgBinary&, bool& done) override { return finish(done); }

    bool unwrap(MsgBinary& data, MsgBinary* plain) override {
        return plain && plain->set(data.data, data.size, /*copy=*/false);
    }

    bool wrap(MsgBinary&, MsgBinary* header, MsgBinary* trailer) override {
        if (header) header->clear();
        if (trailer) trailer->clear();
        return true;
    }

    bool authenticated() override { return false; }
    bool encrypting() override { return false; }

private:
    static bool finish(bool& done) {
        done = true;
        return true;
    }
};

}  // namespace CORE
