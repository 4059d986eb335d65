#pragma once
// The platform client library's base: defaults, start-up, logger, device profile and requests.
#include "corvane/pkg/orvanta/defaults.h"
#include "corvane/pkg/orvanta/logger.h"
#include "corvane/pkg/orvanta/profile.h"
#include "corvane/pkg/orvanta/request.h"
#include "corvane/pkg/orvanta/startup.h"
