"""A numpy model of the eight sampling methods: which tokens each keeps and with which
probabilities, worked out from the methods' definitions in float64 probabilities, plus the
one uniform number a call draws from its seed (SplitMix64).

    kept_distribution(method, logits, param, t=1.0) -> probabilities over the row
    seed_uniform(seed) -> float

Tokens whose score is -inf are masked: absent from the row and from every statistic. The
model wants finite scores otherwise (no NaN, no +inf) and at least one unmasked token.
"""

from __future__ import annotations

import numpy as np

METHODS = ("topp", "topk", "minp", "topa", "nsigma", "tfs", "eta", "typical")

# keyword name of each method's parameter
PARAM = {"topp": "p", "topk": "k", "minp": "min_p", "topa": "top_a", "nsigma": "nsigma",
         "tfs": "z", "eta": "eta", "typical": "typical"}

_MASK = (1 << 64) - 1
_GAMMA = 0x9E3779B97F4A7C15
_MUL1 = 0xBF58476D1CE4E5B9
_MUL2 = 0x94D049BB133111EB


# ---- the draw -------------------------------------------------------------------------------

def splitmix64(seed: int) -> int:
    """One SplitMix64 output for the state `seed` (the generator's first output when seeded
    with `seed`)."""
    z = (seed + _GAMMA) & _MASK
    z = ((z ^ (z >> 30)) * _MUL1) & _MASK
    z = ((z ^ (z >> 27)) * _MUL2) & _MASK
    return z ^ (z >> 31)


def seed_uniform(seed: int) -> float:
    """The call's uniform number: the output's top 53 bits times 2^-53, rounded to float32.
    `seed` may be negative (an int64 seed): its unsigned 64-bit pattern is used."""
    top53 = splitmix64(seed & _MASK) >> 11
    return float(np.float32(top53 * 2.0 ** -53))  # exact double, then one rounding


def _unshift_xor(y: int, shift: int) -> int:
    x = y
    for _ in range(64 // shift + 1):
        x = y ^ (x >> shift)
    return x & _MASK


def seed_for_output(z: int) -> int:
    """The seed whose SplitMix64 output is `z` (every step is a bijection of 64-bit words)."""
    z = _unshift_xor(z & _MASK, 31)
    z = _unshift_xor((z * pow(_MUL2, -1, 1 << 64)) & _MASK, 27)
    z = _unshift_xor((z * pow(_MUL1, -1, 1 << 64)) & _MASK, 30)
    return (z - _GAMMA) & _MASK


# ---- scores and order -----------------------------------------------------------------------

def scores(logits, t: float = 1.0) -> np.ndarray:
    """float32 scores: logits times the float32 reciprocal of the float32 temperature."""
    inv_t = np.float32(1.0) / np.float32(t)
    return (inv_t * np.asarray(logits, np.float32)).astype(np.float32)


def descending(s: np.ndarray) -> np.ndarray:
    """Token ids by descending score, equal scores by id, NaN scores last (by id)."""
    s = np.asarray(s, np.float64)
    return np.lexsort((np.arange(len(s)), -s))


# ---- kept distributions ---------------------------------------------------------------------

def kept_distribution(method: str, logits, param, t: float = 1.0) -> np.ndarray:
    """Probability of drawing each token of the row: the kept tokens' probabilities
    renormalised over the kept set, 0 elsewhere (masked tokens included)."""
    s = scores(logits, t)
    live = np.flatnonzero(s != -np.inf)
    if len(live) == 0:
        raise ValueError("every token is masked")
    if not np.all(np.isfinite(s[live])):
        raise ValueError("the model needs finite scores")
    ids = live[descending(s[live])]
    x = s[ids].astype(np.float64)           # sorted scores
    logp = (x - x[0]) - np.log(np.sum(np.exp(x - x[0])))
    p = np.exp(logp)                        # sorted probabilities, p[0] the largest
    keep = _RULES[method](p, logp, x, param)
    out = np.zeros(len(s))
    out[ids[keep]] = p[keep] / p[keep].sum()
    return out


def _prefix(n: int, count: int) -> np.ndarray:
    keep = np.zeros(n, bool)
    keep[:max(1, min(count, n))] = True
    return keep


def _top_p(p, logp, x, top_p):
    # the shortest head whose probability reaches top_p
    reach = np.flatnonzero(np.cumsum(p) >= np.float32(top_p))
    return _prefix(len(p), reach[0] + 1 if len(reach) else len(p))


def _top_k(p, logp, x, k):
    return _prefix(len(p), int(k))


def _min_p(p, logp, x, min_p):
    return p >= np.float32(min_p) * p[0]


def _top_a(p, logp, x, a):
    return p >= np.float32(a) * p[0] ** 2


def _n_sigma(p, logp, x, nsigma):
    # scores within nsigma standard deviations below the mean score
    return x >= x.mean() - np.float32(nsigma) * x.std()


def _entropy(p, logp):
    return -np.sum(p * logp)


def _eta(p, logp, x, eta):
    return p >= np.float32(eta) * min(1.0, np.exp(-_entropy(p, logp)))


def _tail_free(p, logp, x, z):
    n = len(p)
    if n < 3:
        return _prefix(n, n)
    curvature = np.abs(p[:-2] - 2.0 * p[1:-1] + p[2:])
    top = curvature.max()
    if top <= 0:
        return _prefix(n, n)
    flat = np.flatnonzero(curvature < (1.0 - np.float32(z)) * top)
    return _prefix(n, flat[0] + 2 if len(flat) else n)


def _typical(p, logp, x, typical):
    # a run of neighbours in probability order around the token whose surprise is closest
    # to the entropy, grown towards the closer neighbour (the more probable one on a tie)
    n = len(p)
    dev = np.abs(-logp - _entropy(p, logp))
    lo = hi = int(np.argmin(dev))
    mass = p[lo]
    target = np.float32(typical)
    while mass < target and (lo > 0 or hi < n - 1):
        if lo == 0 or (hi < n - 1 and dev[hi + 1] < dev[lo - 1]):
            hi += 1
            mass += p[hi]
        else:
            lo -= 1
            mass += p[lo]
    keep = np.zeros(n, bool)
    keep[lo:hi + 1] = True
    return keep


_RULES = {"topp": _top_p, "topk": _top_k, "minp": _min_p, "topa": _top_a, "nsigma": _n_sigma,
          "tfs": _tail_free, "eta": _eta, "typical": _typical}
