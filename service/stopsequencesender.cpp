/*
 * Sends the codes in order and stops at the first one not delivered.
 */
#include "stopsequencesender.h"

#include "qtservicecontroller.h"
#include "stopsequence.h"

bool sendStopSequence(QtServiceController &controller)
{
    for (const int code : StopSequence::Codes) {
        if (!controller.sendCommand(code))
            return false;
    }
    return true;
}
