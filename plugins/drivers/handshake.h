// Handshake: the handshake settings that the host and every plugin of the
// scheduler share. A constant, built during static initialisation and never
// changed; read it from any thread.
#pragma once

#include "build_config/build_config.h"
#include "plugin/server.h"

namespace drivers {

inline const plugin::HandshakeConfig Handshake = {
    2,
    "TARVO_PLUGIN_MAGIC_COOKIE",
    TARVO_MAGIC_COOKIE_VALUE,
};

}  // namespace drivers
