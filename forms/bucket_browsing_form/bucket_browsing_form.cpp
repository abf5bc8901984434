#include "forms/bucket_browsing_form/bucket_browsing_form.h"

// The generated form is header-only; this unit keeps it compiled with the module's flags.
