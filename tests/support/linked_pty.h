// A pseudo-terminal for the serial driver's tests: the test keeps the master and plays the far
// end; the slave is linked under the working folder's dev/ by the names the driver's port table
// gives (dev/ttyUSB0 is port 0), as the testbed build looks for ports there.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

// Opens the master into *master and links its slave as dev/<name> for every name, in a working
// folder that has no dev/ yet. Fails the test (fatally: wrap the call in ASSERT_NO_FATAL_FAILURE)
// when any step does.
inline void open_linked_pty(int* master, std::initializer_list<const char*> names) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(*master, 0);
    ASSERT_EQ(grantpt(*master), 0);
    ASSERT_EQ(unlockpt(*master), 0);
    ASSERT_EQ(mkdir("dev", 0755), 0);
    for (const char* name : names) {
        ASSERT_EQ(symlink(ptsname(*master), (std::string("dev/") + name).c_str()), 0) << name;
    }
}
