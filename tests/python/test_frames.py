"""`fen_quill._frames.read_features`: DataFrames and arrays to the compiled
module's inputs, and the checks of prediction data against the fit's layout."""

import numpy as np
import pandas as pd
import pytest

from fen_quill._frames import MISSING_LABEL, read_features


def frame():
    return pd.DataFrame({
        "age": [30, 41, 25],
        "brand": pd.Categorical(["a", None, "b"]),
        "power": pd.array([1.5, None, 7.0], dtype="Float64"),
        "region": ["n", "s", None],
        "young": [True, False, True],
        "city": pd.array(["x", "y", pd.NA], dtype="string"),
    })


def test_frame_splits_into_numeric_and_categorical_features():
    layout, f = read_features(frame())
    assert layout.names == ("age", "brand", "power", "region", "young", "city")
    assert layout.categorical == (False, True, False, True, False, True)
    # The model's features: numeric columns first, then categorical ones.
    assert layout.feature_names == ["age", "power", "young", "brand", "region", "city"]
    expected = np.array([[30, 1.5, 1], [41, np.nan, 0], [25, 7.0, 1]], dtype=np.float32)
    np.testing.assert_array_equal(f.x, expected)
    assert f.x.dtype == np.float32 and f.x.flags.c_contiguous
    assert f.cat_x == [["a", MISSING_LABEL, "b"], ["n", "s", MISSING_LABEL], ["x", "y", MISSING_LABEL]]


def test_prediction_frame_is_matched_by_name_with_extra_columns_left_aside():
    layout, fitted = read_features(frame())
    shuffled = frame()[["city", "young", "region", "power", "brand", "age"]].assign(claims=[0, 1, 2])
    _, again = read_features(shuffled, layout)
    np.testing.assert_array_equal(again.x, fitted.x)
    assert again.cat_x == fitted.cat_x


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.int32, np.uint8, bool])
def test_arrays_of_any_numeric_dtype_become_float32(dtype):
    values = np.array([[0, 1], [1, 0], [1, 1]]).astype(dtype)
    layout, f = read_features(values)
    np.testing.assert_array_equal(f.x, values.astype(np.float32))
    assert f.x.dtype == np.float32 and f.x.flags.c_contiguous and f.cat_x is None
    assert layout.names == ("x0", "x1") and not layout.named


def test_a_float32_c_array_is_not_copied():
    x = np.ones((4, 2), dtype=np.float32)
    assert read_features(x)[1].x is x


def test_fortran_order_is_converted_to_c_order():
    x = np.asfortranarray(np.arange(6, dtype=np.float64).reshape(3, 2))
    out = read_features(x)[1].x
    assert out.flags.c_contiguous
    np.testing.assert_array_equal(out, x)


FITTED = pd.DataFrame({"age": [1.0, 2.0], "brand": ["a", "b"]})


@pytest.mark.parametrize("data, layout_data, error, message", [
    (pd.DataFrame({"when": pd.to_datetime(["2020-01-01"])}), None, TypeError,
     "column 'when' has dtype datetime64"),
    (pd.DataFrame([[1, 2]], columns=["a", "a"]), None, ValueError, "duplicate column names: 'a'"),
    (pd.DataFrame({"age": [1.0]}), FITTED, ValueError, "columns missing from X: 'brand'"),
    (pd.DataFrame({"age": [1.0], "brand": [3.0]}), FITTED, TypeError,
     "column 'brand' was categorical at fit time and is numeric now"),
    (pd.DataFrame({"age": ["old"], "brand": ["a"]}), FITTED, TypeError,
     "column 'age' was numeric at fit time and is categorical now"),
    (np.ones((2, 2)), FITTED, TypeError, "the model has categorical columns \\('brand'\\)"),
    (np.ones(3), None, ValueError, "Reshape your data"),
    (np.array([["a", "b"]]), None, ValueError, "X holds values that are not numbers"),
    (np.ones((2, 2), dtype=complex), None, ValueError, "Complex data not supported"),
])
def test_bad_input_is_a_clear_error(data, layout_data, error, message):
    layout = None if layout_data is None else read_features(layout_data)[0]
    with pytest.raises(error, match=message):
        read_features(data, layout)
