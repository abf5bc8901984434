#include "forms/account_enrolment_form/account_enrolment_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
