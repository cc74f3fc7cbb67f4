#pragma once
// The core library's public interface.
#include "quorvale/core/audio/constants.hpp"
#include "quorvale/core/error.hpp"
#include "quorvale/core/library.hpp"
#include "quorvale/core/logging.hpp"
#include "quorvale/core/audio/hallucination_filter.hpp"
#include "quorvale/core/audio/processor.hpp"
#include "quorvale/core/audio/resampler.hpp"
#include "quorvale/core/audio/whisper_model_file.hpp"
#include "quorvale/core/models/config.hpp"
#include "quorvale/core/models/downloader.hpp"
#include "quorvale/core/models/url_policy.hpp"
#include "quorvale/core/settings/settings.hpp"
#include "quorvale/core/transcripts/store.hpp"
#include "quorvale/core/types.hpp"

