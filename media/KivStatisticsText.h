#pragma once
// A call's figures as the text the public interface gives: one "name=value"
// per line, names as documented with GetCallStatistics.

#include <string>

#include "media/CLine.h"

namespace kivmedia {
std::string StatisticsText(const CLine::Statistics& audio);
// The video stream's lines ("video." names), appended to the audio's.
std::string VideoStatisticsText(const CRtcpFigures& video, int pictureLossSent, int keyframesAsked);
}  // namespace kivmedia
