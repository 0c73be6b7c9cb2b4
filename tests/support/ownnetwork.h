#pragma once

#include <QtGlobal>

// Tests that bind the bridge's fixed ports run only inside tests/support/ownnetwork.sh, which
// gives them a network namespace of their own; elsewhere they skip.
#define ORLEM_REQUIRE_OWN_NETWORK()                                                                \
    do {                                                                                           \
        if (!qEnvironmentVariableIsSet("ORLEM_TEST_OWN_NETWORK"))                                  \
            QSKIP("binds the bridge's fixed ports: runs in the *_fixedports test, in a network "   \
                  "namespace of its own");                                                         \
    } while (false)
