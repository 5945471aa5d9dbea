// The Programs tab's sources with the network reported down and no source
// probed: the default of every window a test makes (forked Tk children and
// sandboxed runs alike), so none reaches the shipped download sources.
#pragma once

#include "gui/tabs/programs/download_settings.h"

namespace qvt::test {

AvailabilitySources offline_availability();

}  // namespace qvt::test
