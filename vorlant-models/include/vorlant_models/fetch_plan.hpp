#pragma once
// Whether a plot recipe can be drawn from a model's files, and if so which of
// the model's products to fetch and how. The refusals name, field by field,
// why a recipe is not wired for a model; their texts are shown to users.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_models/error.hpp"
#include "vorlant_models/recipes.hpp"

namespace vorlant_models {

enum class PlotRecipeFetchMode : std::uint8_t {
    IndexedSubset = 0,               // only the messages found through the .idx patterns (byte ranges)
    WholeFileStructuredExtract = 1,  // the whole file, fields picked from the decoded messages by selector
};
enum class PlotRecipeFetchPolicy : std::uint8_t { PreferIndexedSubset = 0, WholeFile = 1 };

// "IndexedSubset", "WholeFileStructuredExtract", "PreferIndexedSubset", "WholeFile".
[[nodiscard]] std::string_view display(PlotRecipeFetchMode mode);
[[nodiscard]] std::string_view display(PlotRecipeFetchPolicy policy);

// An overlay of a recipe (its contour lines) whose field
// the model's files never carry, as the catalogue knows them: the model's map
// is drawn without it and its report says so. A field the model's files
// normally carry and a download lacks is not one: that map blocks.
struct LeftOutOverlay {
    const RecipeField* field = nullptr;
    std::string_view layer;  // "contours"
    std::string reason;      // "model 'nbm' files carry no mean-sea-level pressure"
    friend bool operator==(const LeftOutOverlay&, const LeftOutOverlay&) = default;
};

// What the report of a map says of an overlay left out: "drawn without the
// MSLP contours: model 'nbm' files carry no mean-sea-level pressure".
[[nodiscard]] std::string left_out_note(const LeftOutOverlay& overlay);

struct PlotRecipeFetchPlan {
    // The recipe's fields after expanding the composite panels and dropping
    // repeated keys, in slot order; the left-out overlays are not among them.
    std::vector<const RecipeField*> fields;
    // The overlays the model's files never carry, in slot order.
    std::vector<LeftOutOverlay> left_out;
    // The recipe as the model's map draws it: the catalogue's row, or (with
    // overlays left out) a row like it without them, kept for the process.
    const PlotRecipe* drawn = nullptr;
    std::string_view recipe;         // the slug as the table holds it
    std::string_view fetch_product;  // the model's product token, e.g. "prs", "pgrb2ap5/geavg"
    PlotRecipeFetchMode fetch_mode = PlotRecipeFetchMode::IndexedSubset;
    PlotRecipeFetchPolicy fetch_policy = PlotRecipeFetchPolicy::PreferIndexedSubset;  // always matches the mode
    ModelId model;

    // The .idx patterns of the fields in order, each once.
    [[nodiscard]] std::vector<std::string_view> idx_patterns() const;
};

// The .idx patterns that fetch a field from a model's files, the one rule of
// every lane and of prepare-data: the field's own patterns and, for a u or v
// wind component of a model whose files carry the wind as speed and
// direction (NBM), the speed and direction at the same level after it (the
// extraction makes the components from them where the file has none).
[[nodiscard]] std::vector<std::string_view> field_fetch_patterns(const RecipeField& field, ModelId model);
// The same rule over a list of patterns ("UGRD", "VGRD:10 m above ground" ...).
[[nodiscard]] std::vector<std::string> with_wind_speed_direction(std::vector<std::string> patterns, ModelId model);

// The models whose files are fetched whole and their fields picked from the
// decoded messages (WRF's NetCDF output, which has no inventory): every fetch
// plan of theirs is WholeFileStructuredExtract.
[[nodiscard]] bool fetches_whole_files(ModelId model);

// Why the model's files never carry the field, as the catalogue knows them
// ("model 'rtma' files carry no mean-sea-level pressure"), or nothing. The
// analyses and the blend publish no mean-sea-level pressure, the analyses no
// precipitation (its analysis is another product).
[[nodiscard]] std::optional<std::string> never_carried(const RecipeField& field, ModelId model);

// One refused field.
struct PlotRecipeBlocker {
    std::string reason;
    std::string field_key;
    std::string field_title;
};

// The plan of a recipe (looked up as plot_recipe does) for a model; fails with
// UnknownPlotRecipe (the slug as given) or UnsupportedPlotRecipeModel carrying
// every refused field, grouped by reason: "{titles}: {reason}; …".
[[nodiscard]] Result<PlotRecipeFetchPlan, ModelError> plot_recipe_fetch_plan(std::string_view slug, ModelId model);

}  // namespace vorlant_models
