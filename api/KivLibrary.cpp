// libkivsip.so is made of the kivsip_api archive; this unit only anchors it.
#include "kivsip/KivSIPUserAgentLib.h"
