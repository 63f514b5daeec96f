// Agent supervision of the bridge: bridge::supervise (supervise.cpp) runs on
// a thread that serve starts and joins; it waits for the agent connection to
// end and dials the agent again, until the bridge shuts down.
#pragma once
