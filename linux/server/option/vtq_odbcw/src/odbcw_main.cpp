// vtq_odbcw: resident monitor agent of any ODBC data source.
#include "vtqdbagent.h"

int main(int argc, char **argv) {
    static const DBAGENT_VARIANT variant = {"odbcw", "ODBC DataSource", 0, "vtq_odbcw"};
    return DbAgentMain(&variant, argc, argv);
}
