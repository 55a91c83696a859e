// vtq_sqlserverw: resident monitor agent of a SQL Server database (ODBC).
#include "vtqdbagent.h"

int main(int argc, char **argv) {
    static const DBAGENT_VARIANT variant = {"sqlserverw", "SQL Server", 1, "vtq_sqlserverw"};
    return DbAgentMain(&variant, argc, argv);
}
