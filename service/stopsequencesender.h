#pragma once

class QtServiceController;

// Sends the stop sequence to the running service, code after code. Each send returns once the
// service has handled the code, so the next one follows at once. False when a code could not be
// delivered (the service does not run, or does not answer).
bool sendStopSequence(QtServiceController &controller);
