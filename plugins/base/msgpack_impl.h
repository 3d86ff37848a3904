// Template definitions of the msgpack codec (see msgpack.h).
#pragma once
