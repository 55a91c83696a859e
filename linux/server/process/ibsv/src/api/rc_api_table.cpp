// Dispatch table of the information API: smallest input in bytes and handler
// per request code. A row with no handler answers RC_ERROR_OTHER whatever
// its input; the commented name is the handler that serves the code once it
// is built ("reload": it re-reads the configuration first).
#include "rc_api.h"
#include "rc_api_conf2.h"
#include "rc_api_conf.h"
#include "rc_talk.h"

// Maps information API request codes to the handler that serves each one and the smallest input
// that handler can work with. The array index is the request code, so a lookup needs no search,
// and the handler signature carries no code of its own. The minimum matters beyond dispatch: the
// handlers of codes 69 to 73, for example, ignore the size they are given and read their request
// record directly. Code 0 leads to a second level of dispatch, whose smallest records per talk
// code are kept in rc_api_talkctl_callbacks.
#define NONE nullptr

// Rows are matched by position alone; the numbers in the comments have no effect. Dropping or
// inserting a row in the middle moves every later handler to a wrong code, so an unserved code
// keeps its {0, NONE} row. Rows left out at the end become zero size and null handler, the same as
// NONE, while more rows than RC_API_CODE_MAX do not compile. Codes 70 to 72 ask for 516 bytes, so
// 515 are too few; a minimum of 0 admits an empty input. When a request record grows, its row must
// grow too.
const rc_ctl_callback rc_api_ctl_callbacks[RC_API_CODE_MAX] = {
    /*  0 */ {0, rc_api_rctalk_callback},  // peer talk
    /*  1 */ {0, NONE},
    /*  2 */ {0, NONE},
    /*  3 */ {0, NONE},
    /*  4 */ {0, NONE},
    /*  5 */ {0, NONE},
    /*  6 */ {0, NONE},
    /*  7 */ {0, NONE},
    /*  8 */ {0, NONE},
    /*  9 */ {8, rc_api_to_extend},
    /* 10 */ {8, rc_api_allto_extend},
    /* 11 */ {0, rc_api_enum_srv},
    /* 12 */ {32, rc_api_enum_grp},
    /* 13 */ {288, rc_api_enum_rsc},
    /* 14 */ {32, rc_api_enum_mon},
    /* 15 */ {32, rc_api_enum_ic},
    /* 16 */ {0, rc_api_get_vtq_info},  // reload
    /* 17 */ {0, rc_api_get_vtqadd_info},  // reload
    /* 18 */ {1, rc_api_get_srv_info},  // reload
    /* 19 */ {1, rc_api_get_grp_info},
    /* 20 */ {1, rc_api_get_rsc_info},
    /* 21 */ {1, rc_api_get_mon_info},
    /* 22 */ {1, rc_api_get_ic_info},  // reload
    /* 23 */ {256, rc_api_get_srv_stat},
    /* 24 */ {256, rc_api_get_grp_stat},
    /* 25 */ {256, rc_api_get_rsc_stat},
    /* 26 */ {256, rc_api_get_mon_stat},
    /* 27 */ {256, rc_api_get_ic_stat},
    /* 28 */ {0, rc_api_get_bootwait_stat},
    /* 29 */ {0, rc_api_get_mdagent_info},  // reload
    /* 30 */ {0, rc_api_get_mdagentadd_info},  // reload
    /* 31 */ {1, rc_api_get_rsc_prop},
    /* 32 */ {1, rc_api_get_mon_prop},
    /* 33 */ {388, rc_api_get_rsc_params},
    /* 34 */ {388, rc_api_get_mon_params},
    /* 35 */ {1, rc_api_get_srv_info_ex},  // reload
    /* 36 */ {0, rc_api_get_mgipinfo},  // reload
    /* 37 */ {0, NONE},
    /* 38 */ {0, NONE},
    /* 39 */ {0, NONE},
    /* 40 */ {32, rc_api_enum_np},
    /* 41 */ {0, rc_api_get_vtq_info_ex},  // reload
    /* 42 */ {1, rc_api_get_np_info},  // reload
    /* 43 */ {1, rc_api_get_np_ping_info},  // reload
    /* 44 */ {256, rc_api_get_srv_stat_ex},
    /* 45 */ {256, rc_api_get_np_stat},
    /* 46 */ {544, rc_api_get_rsccom},
    /* 47 */ {800, rc_api_get_rscvals},
    /* 48 */ {288, rc_api_get_moncom},
    /* 49 */ {544, rc_api_get_monvals},
    /* 50 */ {0, NONE},
    /* 51 */ {256, rc_api_get_srvadd_info},  // reload
    /* 52 */ {0, NONE},
    /* 53 */ {0, NONE},
    /* 54 */ {32, rc_api_enum_srvgrp},  // reload
    /* 55 */ {256, rc_api_enum_srvgrp_srv},  // reload
    /* 56 */ {0, rc_api_get_vtqadd_info_ex},  // reload
    /* 57 */ {0, NONE},
    /* 58 */ {0, NONE},
    /* 59 */ {0, NONE},
    /* 60 */ {0, NONE},
    /* 61 */ {256, rc_api_get_mon_ret},
    /* 62 */ {288, rc_api_enum_grp_srvgrp},  // reload
    /* 63 */ {256, rc_api_get_ic_stat_old},
    /* 64 */ {256, rc_api_get_np_stat_old},
    /* 65 */ {256, rc_api_get_mon_stat_ex},
    /* 66 */ {0, rc_api_get_vtqjra_info},  // reload
    /* 67 */ {0, NONE},
    /* 68 */ {288, rc_api_get_moncom_ex},
    /* 69 */ {260, rc_api_get_timeinfo_srv},
    /* 70 */ {516, rc_api_get_timeinfo_grp},
    /* 71 */ {516, rc_api_get_timeinfo_mon},
    /* 72 */ {516, rc_api_clear_timeinfo},
    /* 73 */ {4, rc_api_delivery_timeinfo},
    /* 74 */ {256, rc_api_get_mon_ret_ex},
    /* 75 */ {516, rc_api_get_rsc_depend_list},
    /* 76 */ {256, rc_api_get_srvtime_info},
    /* 77 */ {0, NONE},
    /* 78 */ {432, rc_api_set_ocwminfo},
    /* 79 */ {32, rc_api_enum_xclrule},  // reload
    /* 80 */ {256, rc_api_enum_xclrule_grp},  // reload
    /* 81 */ {0, rc_api_get_grp_stat_local},
    /* 82 */ {1, rc_api_get_np_http_info},  // reload
    /* 83 */ {512, rc_api_get_elapsedtime_grp},
    /* 84 */ {0, rc_api_chgconf_notice},
    /* 85 */ {4, rc_api_chgclsstat_notice},
    /* 86 */ {512, rc_api_get_ic_stat_ex},
    /* 87 */ {512, rc_api_get_np_stat_ex},
    /* 88 */ {0, rc_api_dump_ibsv_cache},
    /* 89 */ {1, rc_api_get_fst_info},  // reload
    /* 90 */ {256, rc_api_get_fst_stat},
    /* 91 */ {32, rc_api_get_grp_cursrv},
    /* 92 */ {0, NONE},    // not served
    /* 93 */ {0, NONE},
};
