import brantle
import hexlume


def test_both_modules_import():
    assert brantle.__name__ == "brantle"
    assert hexlume.__name__ == "hexlume"
