// The agent hooks for the frame's unit tests (no agent here).
extern "C" int ReadConfig(void) { return 0; }
extern "C" int SetEnv(void) { return 0; }
