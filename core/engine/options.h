// The booster's options, each declared once.
//
// FQ_BOOSTER_OPTIONS lists the 41 constructor parameters of a booster in
// signature order. Each entry gives the parameter's name (also the field of
// `BoosterParams` that holds it), its kind (the core width it converts to),
// its default as a value and as the text the signature shows, and a one-line
// description. Everything else is derived from the list: the fields of
// `BoosterParams` with their defaults, `kBoosterOptions` (the names, kinds,
// default texts and descriptions as data), and in the extension the keyword
// names, the text signature and the argument conversion. A new option is one
// new line here plus what it does in `build_booster_settings`.
//
// Float32 options keep the caller's float64 value until the settings are
// built, so a refusal can show what was given (a positive value that float32
// flushes to zero is refused as zero, but named as given).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fq::engine {

// The width an option converts to. F32 and OptF32 are held as float64 until
// they are narrowed, once, into the core records.
enum class OptionKind : std::uint8_t { U8, U16, U32, U64, F32, F64, Bool, OptF32, OptF64, OptText, OptU64 };

template <OptionKind K> struct OptionValue;
template <> struct OptionValue<OptionKind::U8> { using type = std::uint8_t; };
template <> struct OptionValue<OptionKind::U16> { using type = std::uint16_t; };
template <> struct OptionValue<OptionKind::U32> { using type = std::uint32_t; };
template <> struct OptionValue<OptionKind::U64> { using type = std::uint64_t; };
template <> struct OptionValue<OptionKind::F32> { using type = double; };
template <> struct OptionValue<OptionKind::F64> { using type = double; };
template <> struct OptionValue<OptionKind::Bool> { using type = bool; };
template <> struct OptionValue<OptionKind::OptF32> { using type = std::optional<double>; };
template <> struct OptionValue<OptionKind::OptF64> { using type = std::optional<double>; };
template <> struct OptionValue<OptionKind::OptText> { using type = std::optional<std::string>; };
template <> struct OptionValue<OptionKind::OptU64> { using type = std::optional<std::uint64_t>; };

// X(name, kind, default value, description)
#define FQ_BOOSTER_OPTIONS(X)                                                                                         \
  X(n_trees, U32, 1000, "Boosting iterations; each adds at most one tree.")                                           \
  X(learning_rate, F32, 0.05, "Shrinkage applied to every leaf value.")                                               \
  X(lambda_, F32, 1.0, "L2 penalty on leaf values.")                                                                  \
  X(l1_leaf, F32, 0.0, "L1 penalty on leaf values.")                                                                  \
  X(min_split_gain, F32, 0.0, "Gain a split must exceed to be taken.")                                                \
  X(max_delta_step, OptF32, std::nullopt, "Cap on a leaf's Newton step; None uses the loss's default.")               \
  X(max_bin, U8, 254, "Most bins per numeric feature (2 to 254).")                                                    \
  X(objective, OptText, std::nullopt, "The loss: squared_error (None), logistic, poisson, gamma, tweedie.")           \
  X(tweedie_rho, F32, 1.5, "Tweedie power, strictly between 1 and 2.")                                                \
  X(min_data_in_leaf, U32, 0, "Fewest rows a leaf may hold.")                                                         \
  X(min_sum_hessian_in_leaf, F32, 0.0, "Smallest hessian sum a leaf may hold.")                                       \
  X(min_weight_sum_in_leaf, F32, 0.0, "Smallest weight sum a leaf may hold.")                                         \
  X(path_smooth, F32, 0.0, "Shrinks each leaf towards its parent's value.")                                           \
  X(subsample, OptF32, std::nullopt, "Rows per tree (MVS): ceil(rate * rows); None or >= 1 keeps all.")               \
  X(colsample_bytree, F32, 1.0, "Features offered to each tree, ceil(share * features), at least one.")               \
  X(learning_rate_decay, F32, 0.0, "Iteration r uses learning_rate / (r * decay + 1).")                               \
  X(validation_fraction, OptF32, std::nullopt, "Rows held out for early stopping; None: no early stopping.")          \
  X(early_stopping_rounds, U32, 50, "Iterations without improvement before stopping.")                                \
  X(leaf_refine_steps, U8, 0, "Newton refinement steps of the leaves after growth; 0 is off.")                        \
  X(leaf_refine_backtracks, U8, 4, "Step halvings allowed per refinement step.")                                      \
  X(mvs_min_rows, U32, 1, "Fewest rows a row sample keeps.")                                                          \
  X(hist_precision, OptText, std::nullopt, "Histogram sums: 'full' (None) or 'quantized'.")                           \
  X(n_bags, U16, 0, "Outer bags averaged into one model; 0 fits one run.")                                            \
  X(bag_subsample, F32, 1.0, "Rows drawn per bag, as a share of the training rows.")                                  \
  X(ridge_refit_l2, OptF32, std::nullopt, "L2 of the fully corrective leaf refit; None is off.")                      \
  X(ridge_refit_max_iter, U8, 5, "Iterations of the fully corrective refit.")                                         \
  X(nesterov, Bool, false, "Nesterov momentum; not supported in this release.")                                       \
  X(dart_drop_rate, OptF32, std::nullopt, "DART: share of trees dropped per iteration; None is off.")                 \
  X(random_strength, F32, 0.0, "Size of the seeded noise added to split ranks.")                                      \
  X(reanchor, Bool, false, "Re-centre the intercept after boosting.")                                                 \
  X(max_interaction_order, U8, 3, "Most distinct features one tree may combine (1 to 3).")                            \
  X(cat_smooth, OptF32, std::nullopt, "Prior strength of categorical encodings; None estimates it.")                  \
  X(cat_target, OptText, std::nullopt, "Categorical statistic: 'mean' (None) or 'log_mean'.")                         \
  X(cat_leakage, OptText, std::nullopt, "Training encodings: 'kfold' (None), 'ordered' or 'loo'.")                    \
  X(cat_n_perms, U32, 1, "Permutations of the ordered categorical scheme.")                                           \
  X(cat_k, U32, 5, "Folds of the k-fold categorical scheme.")                                                         \
  X(cat_min_data_per_group, F32, 10.0, "Categorical levels lighter than this share one rare level.")                  \
  X(cell_refit_base, OptF64, std::nullopt, "With n_bags: fit out-of-bag cell corrections at this base.")              \
  X(cell_refit_gamma, F64, 2.0, "Shrinkage exponent of the cell corrections.")                                        \
  X(seed, U64, 0, "Root of every random choice of a fit.")                                                            \
  X(n_jobs, OptU64, std::nullopt, "Threads of a fit; None uses the default pool.")

// The booster's options as the caller gives them, at their core widths
// (float32 options still as the float64 given).
struct BoosterParams {
#define FQ_OPTION_FIELD(name, kind, value, doc) OptionValue<OptionKind::kind>::type name = value;
  FQ_BOOSTER_OPTIONS(FQ_OPTION_FIELD)
#undef FQ_OPTION_FIELD
};

// The default as Python writes it: the C++ spelling of the value, with
// std::nullopt as None and the booleans capitalised.
constexpr std::string_view python_literal(std::string_view cpp) {
  if (cpp == "std::nullopt") return "None";
  if (cpp == "false") return "False";
  if (cpp == "true") return "True";
  return cpp;
}

struct OptionInfo {
  std::string_view name;
  OptionKind kind;
  std::string_view default_text;
  std::string_view doc;
};

inline constexpr std::array kBoosterOptions = {
#define FQ_OPTION_INFO(name, kind, value, doc) OptionInfo{#name, OptionKind::kind, python_literal(#value), doc},
    FQ_BOOSTER_OPTIONS(FQ_OPTION_INFO)
#undef FQ_OPTION_INFO
};

}  // namespace fq::engine
