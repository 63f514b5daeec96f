#include "cmd/mirn-acp/cli.hpp"

int main(int argc, char** argv) { return mirn::cmd::Main(argc, argv); }
