// GPU selection pipeline: the shared workspace, the radix-select / emit / sort kernels, the
// pinned argument ring and the cached selection graphs; argmax, topk and topp in their three
// layers; the single-row samplers' statistics, tail kernels, drivers and GPU functions; the
// batched samplers; decode_step single-row and batched.
// One translation unit; each stage lives in a header beside this file, included in order.

#include "module/bindings.h"
#include "module/common.h"
#include "module/device.h"
#include "select/checks.h"
#include "select/selection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "select/radix.cuh"
#include "select/argmax.cuh"
#include "select/stats.cuh"
#include "select/pipeline.h"
#include "select/driver.h"
#include "select/batched.cuh"
#include "select/decode.cuh"
#include "select/batched.h"
#include "select/decode.h"
#include "select/refs.h"
#include "select/bodies.h"
#include "select/batched_bodies.h"
#include "select/decode_bodies.h"
