// harbrook-selfcheck: hands the static catalogue to the check runner.
#include "selfcheck/catalogue.hpp"
#include "selfcheck/runner.hpp"

int main(int argc, char** argv) {
    return harbrook::selfcheck::run_main(harbrook::selfcheck::kCatalogue, argc, argv);
}
