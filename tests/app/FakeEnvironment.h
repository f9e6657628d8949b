#pragma once
// The setting of the tests over the scripted stand-in of libhelmor.

#include "FakeHelmor.h"
#include "TestSupport.h"

namespace testsupport {

// Private settings and a freshly reset stand-in library.
struct Environment : Settings {
    Environment();
    ~Environment();
    fakehelmor::FakeLibrary& library = fakehelmor::FakeLibrary::instance();
};

}  // namespace testsupport
