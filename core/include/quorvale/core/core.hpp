#pragma once
// The core library's public interface.
#include "quorvale/core/audio/constants.hpp"
#include "quorvale/core/error.hpp"
#include "quorvale/core/library.hpp"
#include "quorvale/core/logging.hpp"
#include "quorvale/core/settings/settings.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "quorvale/core/types.hpp"

// Areas built alongside this one join the interface as they land.
#if __has_include("quorvale/core/models/config.hpp")
#include "quorvale/core/models/config.hpp"
#endif
