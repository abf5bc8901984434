select a, b
from t
where a > 1;
