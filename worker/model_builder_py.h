/*
 * Holds, as one string constant, a Python script that trains models, writes their files and
 * applies them again. build_model prepares the data, compares the candidates, saves the winner
 * with its holdout rows and notebook, and returns its findings as JSON. predict loads a saved
 * model after checking its digest, and export_workbook calls predict to put the answers beside the
 * rows. The functions share no state in memory: what passes from a build to a later prediction is
 * the model file and the values the caller hands back in conf_json and the other arguments.
 */
#pragma once

// The Python side of the Cloud Worker's model builds and predictions, run on the embedded
// interpreter with Debian's scikit-learn, statsmodels and joblib. build_model writes the model
// folder (pipeline, configuration, holdout, notebook) and reports progress through two files the
// status checks read; predict adds the model's answers as a column. The MLflow file store is
// written by worker_model_store.cpp, not here.

namespace velmora::worker::pybuild {

// This is a raw literal, so backslashes reach Python unchanged: "\n" is an escape for Python to
// read, not for C++. The script must not contain the closing sequence, a parenthesis followed by
// PY and a double quote, or the literal would end there. The entry points build_model,
// export_workbook and predict each take a DataFrame first and give a DataFrame back. Lists and
// settings travel as JSON text, and build_model's result is a single JSON string in a frame of one
// row and one column named "result".
inline constexpr const char *SOURCE = R"PY(
import hashlib
import json
import os
import re
import time

import numpy as np
import pandas as pd


def _now():
    return time.strftime("%Y-%m-%d %H:%M:%S")


class _Progress:
    def __init__(self, progress_path, log_path):
        self.progress_path = progress_path
        self.log_path = log_path
        self.summary = []
        self.percent = 0

    def say(self, msg, percent=None):
        if percent is not None:
            self.percent = int(percent)
        self.summary.append(_now() + " - " + msg)
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(_now() + " " + msg + "\n")
        tmp = self.progress_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"percent_complete": self.percent, "summary": "\n".join(self.summary)}, f)
        os.replace(tmp, self.progress_path)


def _preprocessor(X, scale=True):
    from sklearn.compose import ColumnTransformer
    from sklearn.impute import SimpleImputer
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import OneHotEncoder, StandardScaler
    num = [c for c in X.columns if pd.api.types.is_numeric_dtype(X[c]) and not pd.api.types.is_bool_dtype(X[c])]
    cat = [c for c in X.columns if c not in num]
    steps_num = [("impute", SimpleImputer(strategy="median"))]
    if scale:
        steps_num.append(("scale", StandardScaler()))
    parts = []
    if num:
        parts.append(("num", Pipeline(steps_num), num))
    if cat:
        parts.append(("cat", Pipeline([("impute", SimpleImputer(strategy="most_frequent")),
                                       ("onehot", OneHotEncoder(handle_unknown="ignore"))]), cat))
    return ColumnTransformer(parts, remainder="drop", sparse_threshold=0)


def _estimator(kind, code, seed, k):
    from sklearn import cluster, covariance, ensemble, linear_model, mixture, naive_bayes, neighbors, svm, tree
    if kind == "CLASSIFICATION":
        return {"lr": lambda: linear_model.LogisticRegression(max_iter=1000),
                "dt": lambda: tree.DecisionTreeClassifier(random_state=seed),
                "rf": lambda: ensemble.RandomForestClassifier(n_estimators=100, random_state=seed),
                "et": lambda: ensemble.ExtraTreesClassifier(n_estimators=100, random_state=seed),
                "gb": lambda: ensemble.GradientBoostingClassifier(random_state=seed),
                "knn": lambda: neighbors.KNeighborsClassifier(),
                "nb": lambda: naive_bayes.GaussianNB(),
                "svm": lambda: svm.LinearSVC(random_state=seed, max_iter=5000),
                "ridge": lambda: linear_model.RidgeClassifier()}[code]()
    if kind == "REGRESSION":
        return {"lr": lambda: linear_model.LinearRegression(),
                "ridge": lambda: linear_model.Ridge(),
                "lasso": lambda: linear_model.Lasso(),
                "enet": lambda: linear_model.ElasticNet(),
                "huber": lambda: linear_model.HuberRegressor(max_iter=1000),
                "dt": lambda: tree.DecisionTreeRegressor(random_state=seed),
                "rf": lambda: ensemble.RandomForestRegressor(n_estimators=100, random_state=seed),
                "et": lambda: ensemble.ExtraTreesRegressor(n_estimators=100, random_state=seed),
                "gb": lambda: ensemble.GradientBoostingRegressor(random_state=seed),
                "knn": lambda: neighbors.KNeighborsRegressor()}[code]()
    if kind == "ANOMALY":
        return {"iforest": lambda: ensemble.IsolationForest(random_state=seed),
                "lof": lambda: neighbors.LocalOutlierFactor(novelty=True),
                "ocsvm": lambda: svm.OneClassSVM(nu=0.05),
                "ellenv": lambda: covariance.EllipticEnvelope(random_state=seed)}[code]()
    if kind == "CLUSTERING":
        return {"mbkmeans": lambda: cluster.MiniBatchKMeans(n_clusters=k, random_state=seed, n_init=3),
                "kmeans": lambda: cluster.KMeans(n_clusters=k, random_state=seed, n_init=10),
                "birch": lambda: cluster.Birch(n_clusters=k),
                "meanshift": lambda: cluster.MeanShift(),
                "gmm": lambda: mixture.GaussianMixture(n_components=k, random_state=seed)}[code]()
    raise ValueError("Unknown model type " + kind)


def _sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def _type_name(series):
    if pd.api.types.is_bool_dtype(series):
        return "boolean"
    if pd.api.types.is_integer_dtype(series):
        return "long"
    if pd.api.types.is_float_dtype(series):
        return "double"
    if pd.api.types.is_datetime64_any_dtype(series):
        return "datetime"
    return "string"


def _signature(X):
    return json.dumps({"inputs": json.dumps([{"name": str(c), "type": _type_name(X[c])} for c in X.columns])})


def _notebook(model_dir, lines):
    cells = [{"cell_type": "code", "metadata": {}, "execution_count": None, "outputs": [],
              "source": [l + "\n" for l in block]} for block in lines]
    nb = {"cells": cells, "metadata": {"kernelspec": {"name": "python3", "display_name": "Python 3", "language": "python"}},
          "nbformat": 4, "nbformat_minor": 5}
    with open(os.path.join(model_dir, "model_notebook.ipynb"), "w", encoding="utf-8") as f:
        json.dump(nb, f, indent=1)


def _ts_forecast(method, train, horizon, season):
    n = len(train)
    if method == "naive" or n < 3:
        return np.repeat(train[-1], horizon)
    if method == "snaive":
        if n < season:
            return np.repeat(train[-1], horizon)
        last = train[-season:]
        return np.array([last[i % season] for i in range(horizon)])
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if method == "ets":
            from statsmodels.tsa.holtwinters import ExponentialSmoothing
            seasonal = "add" if n >= 2 * season and season > 1 else None
            fit = ExponentialSmoothing(train, trend="add", seasonal=seasonal,
                                       seasonal_periods=season if seasonal else None).fit()
            return np.asarray(fit.forecast(horizon))
        if method == "arima":
            from statsmodels.tsa.arima.model import ARIMA
            return np.asarray(ARIMA(train, order=(1, 1, 1)).fit().forecast(horizon))
        if method == "theta":
            from statsmodels.tsa.forecasting.theta import ThetaModel
            per = season if n >= 2 * season and season > 1 else 1
            return np.asarray(ThetaModel(train, period=per, deseasonalize=per > 1).fit().forecast(horizon))
    raise ValueError("Unknown time-series method " + method)


_SEASON = {"MS": 12, "M": 12, "ME": 12, "QS": 4, "Q": 4, "W": 52, "D": 7, "H": 24, "h": 24, "B": 5, "A": 1, "Y": 1, "YS": 1, "AS": 1}


def build_model(df, conf_json="{}", model_dir="", progress_path="", log_path="", candidates_json="[]", xl_path="",
                hold=False):
    conf = json.loads(conf_json)
    candidates = json.loads(candidates_json)
    p = _Progress(progress_path, log_path)
    kind = (conf.get("problem_type") or "").upper()
    setup = conf.get("setup_params") or {}
    tune = conf.get("tune_params") or {}
    seed = int(setup.get("seed", setup.get("session_id", 123)))
    folds = int(setup.get("fold", 3))
    train_size = float(setup.get("train_size", 0.7))
    p.say("Building on CPU: %s with %d candidate(s)" % (kind.lower(), len(candidates)), 3)
    if hold:
        # Tests: the build waits here until it is stopped.
        p.say("Holding the build until it is stopped")
        while True:
            time.sleep(0.05)
    n = int(conf.get("re_sample_size") or 0)
    if n and n < len(df):
        df = df.sample(n=n, random_state=seed).sort_index()
    target = conf.get("target")
    result = {"problem_type": kind}
    os.makedirs(model_dir, exist_ok=True)
    import joblib

    if kind == "TIME_SERIES":
        date_col = conf["time_feature"]
        freq = conf.get("time_frequency") or "D"
        s = df[[date_col, target]].copy()
        s[date_col] = pd.to_datetime(s[date_col])
        series = s.set_index(date_col)[target].resample(freq).sum().astype(float)
        season = _SEASON.get(freq, 1)
        horizon = max(1, min(int(conf.get("forecast_horizon") or 12), len(series) // 4))
        train, test = series.values[:-horizon], series.values[-horizon:]
        scores = {}
        for i, m in enumerate(candidates):
            try:
                fc = _ts_forecast(m, train, horizon, season)
                scores[m] = float(np.mean(np.abs(fc - test)))
            except Exception as e:  # a method that cannot fit this series is left out
                p.say("Left out %s: %s" % (m, e))
            p.say("Tried %s" % m, 10 + 80 * (i + 1) // max(1, len(candidates)))
        if not scores:
            raise ValueError("No time-series method could be fitted")
        best = min(scores, key=scores.get)
        naive_mae = float(np.mean(np.abs(np.repeat(train[-1], horizon) - test)))
        model = {"kind": "TIME_SERIES", "method": best, "series": series, "freq": freq, "season": season,
                 "date_col": date_col, "target": target}
        result.update({"score": scores[best], "final_model": best, "naive_score": naive_mae, "scores": scores})
        X = df[[date_col]]
        holdout = pd.DataFrame({"actual": test})
        nb = [["import joblib, numpy as np, pandas as pd, json",
               "model = joblib.load('model.pkl')",
               "conf = json.load(open('model_conf.json'))",
               "h = pd.read_csv('holdout.csv')"],
              ["# The score: mean absolute error of the chosen method on the last periods",
               "print(conf['score'])"]]
    else:
        from sklearn.model_selection import cross_val_score, train_test_split
        from sklearn.pipeline import Pipeline
        features = [c for c in df.columns if c != target] if target else list(df.columns)
        X = df[features]
        y = df[target] if target else None
        if kind in ("CLASSIFICATION", "REGRESSION"):
            strat = y if kind == "CLASSIFICATION" and y.value_counts().min() >= 2 else None
            Xtr, Xte, ytr, yte = train_test_split(X, y, train_size=train_size, random_state=seed, stratify=strat)
            scoring = "accuracy" if kind == "CLASSIFICATION" else "neg_mean_absolute_error"
            scores = {}
            for i, code in enumerate(candidates):
                steps = [("prep", _preprocessor(Xtr))]
                fsp = conf.get("feature_selection_percent")
                if fsp:
                    from sklearn.feature_selection import SelectPercentile, f_classif, f_regression
                    steps.append(("select", SelectPercentile(f_classif if kind == "CLASSIFICATION" else f_regression,
                                                             percentile=int(fsp))))
                steps.append(("model", _estimator(kind, code, seed, 0)))
                pipe = Pipeline(steps)
                try:
                    cv = cross_val_score(pipe, Xtr, ytr, cv=min(folds, len(Xtr)), scoring=scoring)
                    scores[code] = float(np.mean(cv))
                except Exception as e:
                    p.say("Left out %s: %s" % (code, e))
                p.say("Cross-validated %s" % code, 10 + 70 * (i + 1) // max(1, len(candidates)))
            if not scores:
                raise ValueError("No algorithm could be fitted")
            best = max(scores, key=scores.get)
            steps = [("prep", _preprocessor(Xtr))]
            if conf.get("feature_selection_percent"):
                from sklearn.feature_selection import SelectPercentile, f_classif, f_regression
                steps.append(("select", SelectPercentile(f_classif if kind == "CLASSIFICATION" else f_regression,
                                                         percentile=int(conf["feature_selection_percent"]))))
            steps.append(("model", _estimator(kind, best, seed, 0)))
            model = Pipeline(steps).fit(Xtr, ytr)
            pred = model.predict(Xte)
            if kind == "CLASSIFICATION":
                score = float(np.mean(pred == yte.values))
                baseline = float(yte.value_counts(normalize=True).iloc[0])
            else:
                score = float(np.mean(np.abs(pred - yte.values)))
                baseline = float(np.mean(np.abs(yte.values - ytr.mean())))
            result.update({"score": score, "final_model": best, "baseline_score": baseline,
                           "cv_scores": scores, "holdout_rows": int(len(Xte))})
            if conf.get("explain"):
                from sklearn.inspection import permutation_importance
                pi = permutation_importance(model, Xte, yte, n_repeats=3, random_state=seed)
                result["importances"] = {str(c): float(v) for c, v in zip(Xte.columns, pi.importances_mean)}
            sens = [c.strip() for c in (conf.get("sensitive_features") or "").split(",") if c.strip()]
            if sens:
                fair = {}
                for c in sens:
                    per = {}
                    for v in pd.unique(Xte[c]):
                        m = (Xte[c] == v).values
                        if kind == "CLASSIFICATION":
                            metric = float(np.mean(pred[m] == yte.values[m]))
                        else:
                            metric = float(np.mean(np.abs(pred[m] - yte.values[m])))
                        per[str(v)] = {"metric": metric, "selection_rate": float(np.mean(pred[m] == pred.max())) if len(pred[m]) else 0.0}
                    fair[c] = per
                result["fairness"] = fair
            holdout = Xte.copy()
            holdout["__target__"] = yte.values
            metric_line = ("print(float(np.mean(model.predict(X) == y)))" if kind == "CLASSIFICATION"
                           else "print(float(np.mean(np.abs(model.predict(X) - y))))")
            nb = [["import joblib, numpy as np, pandas as pd",
                   "model = joblib.load('model.pkl')",
                   "h = pd.read_csv('holdout.csv')",
                   "y = h.pop('__target__').values",
                   "X = h"],
                  ["# The holdout score of the build", metric_line]]
        else:
            code = candidates[0]
            k = int(conf.get("num_clusters") or 4)
            model = Pipeline([("prep", _preprocessor(X)), ("model", _estimator(kind, code, seed, k))]).fit(X)
            p.say("Fitted %s" % code, 80)
            result.update({"final_model": code})
            holdout = X.head(0)
            nb = [["import joblib, pandas as pd",
                   "model = joblib.load('model.pkl')",
                   "# predict(X) gives -1 for an anomaly (anomaly models) or the segment (clustering)"]]
    model_path = os.path.join(model_dir, "model.pkl")
    joblib.dump(model, model_path)
    holdout.to_csv(os.path.join(model_dir, "holdout.csv"), index=False)
    _notebook(model_dir, nb)
    result["model_file_sha256"] = _sha256(model_path)
    result["model_signature_json"] = _signature(X)
    result["features_list"] = [str(c) for c in X.columns]
    result["input_columns"] = [str(c) for c in df.columns]
    if kind in ("CLASSIFICATION", "REGRESSION") and conf.get("build_for_excel"):
        try:
            num = [c for c in X.columns if pd.api.types.is_numeric_dtype(X[c])]
            result["excel"] = _excel_model(xl_path, Xtr[num], ytr, Xte[num], yte, kind,
                                           int(conf.get("excel_rows_to_export") or 100))
        except Exception as e:
            result["excel"] = {"error": str(e)}
    p.say("Model %s built; score %s" % (result.get("final_model"), result.get("score")), 95)
    return pd.DataFrame({"result": [json.dumps(result)]})


def _excel_model(path, Xtr, ytr, Xte, yte, kind, rows):
    """A workbook whose formulas compute a linear (regression) or logistic (two classes) model,
    fitted on the training rows, over the first holdout rows: the coefficients on a sheet of
    their own, one formula per row, and the score as a formula. The score reported is taken on
    all the holdout rows, as the model's is."""
    from openpyxl import Workbook
    from openpyxl.utils import get_column_letter
    lin = _linear_for_excel(Xtr, ytr, Xte, yte, kind, rows)
    if "error" in lin:
        return lin
    wb = Workbook()
    ws = wb.active
    ws.title = "data"
    cols = lin["columns"]
    ncol = len(cols)
    cs = wb.create_sheet("coefficients")
    cs.append(["intercept", lin["intercept"]])
    for c, v in zip(cols, lin["coef"]):
        cs.append(_texts_as_text(cs, [c, v]))
    ws.append(_texts_as_text(ws, cols + ["actual", "predicted"]))
    for r, (row, actual) in enumerate(zip(lin["rows"], lin["target"]), start=2):
        terms = "+".join("%s%d*coefficients!$B$%d" % (get_column_letter(j + 1), r, j + 2) for j in range(ncol))
        z = "coefficients!$B$1" + ("+" + terms if terms else "")
        if kind == "CLASSIFICATION":
            a, b = lin["classes"]
            formula = "=IF(1/(1+EXP(-(%s)))>=0.5,%s,%s)" % (z, _formula_text(b), _formula_text(a))
        else:
            formula = "=" + z
        ws.append(_texts_as_text(ws, list(row) + [actual]) + [formula])
    last = len(lin["rows"]) + 1
    a_col, p_col = get_column_letter(ncol + 1), get_column_letter(ncol + 2)
    ss = wb.create_sheet("score")
    if kind == "CLASSIFICATION":
        ss.append(["accuracy", "=SUMPRODUCT(--(data!%s2:%s%d=data!%s2:%s%d))/%d" % (a_col, a_col, last, p_col, p_col, last, last - 1)])
    else:
        ss.append(["mae", "=SUMPRODUCT(ABS(data!%s2:%s%d-data!%s2:%s%d))/%d" % (a_col, a_col, last, p_col, p_col, last, last - 1)])
    # The workbook holds the first holdout rows only; the build's score is over all of them.
    shown, held = last - 1, lin["holdout_rows"]
    ss.append(["rows", "The score above covers the first %d of the %d holdout rows (sheet data, rows 2 to %d); "
                       "the score the build reports covers all %d." % (shown, held, last, held)
               if shown < held else
               "The score above covers all %d holdout rows (sheet data, rows 2 to %d), as the score the build "
               "reports does." % (held, last)])
    tmp = path + ".tmp"
    wb.save(tmp)
    os.replace(tmp, path)
    return {"score": lin["score"], "holdout_rows": lin["holdout_rows"], "columns": cols, "coef": lin["coef"],
            "intercept": lin["intercept"]}


def _linear_for_excel(Xtr, ytr, Xte, yte, kind, rows):
    from sklearn.linear_model import LinearRegression, LogisticRegression
    # Gaps take the training rows' medians, on both sides.
    fill = Xtr.median(numeric_only=True)
    Xtr = Xtr.fillna(fill).fillna(0)
    Xte = Xte.fillna(fill).fillna(0)
    if kind == "CLASSIFICATION":
        classes = sorted(pd.unique(ytr))
        if len(classes) != 2:
            return {"error": "The Excel model needs two classes; the objective column has %d." % len(classes)}
        m = LogisticRegression(max_iter=1000).fit(Xtr, ytr)
        coef, icpt = m.coef_[0].tolist(), float(m.intercept_[0])
    else:
        m = LinearRegression().fit(Xtr, ytr)
        coef, icpt = m.coef_.tolist(), float(m.intercept_)
        classes = []
    lin = Xte.values @ np.array(coef) + icpt
    if kind == "CLASSIFICATION":
        pred = np.where(1 / (1 + np.exp(-lin)) >= 0.5, classes[1], classes[0])
        score = float(np.mean(pred == yte.values))
    else:
        score = float(np.mean(np.abs(lin - yte.values)))
    head, yy = Xte.head(rows), yte.head(rows)
    return {"columns": [str(c) for c in Xte.columns], "coef": coef, "intercept": icpt, "classes": [str(c) for c in classes],
            "rows": head.values.tolist(), "target": [str(v) if kind == "CLASSIFICATION" else float(v) for v in yy.values],
            "score": score, "holdout_rows": int(len(Xte))}


# What XML cannot hold (control characters, U+FFFE, U+FFFF, lone surrogates) and a carriage
# return, which XML reads as a line feed.
_XML_UNSAFE = "\\x00-\\x08\\x0b-\\x1f\\ufffe\\uffff\\ud800-\\udfff"
_XML_UNSAFE_RE = re.compile("[" + _XML_UNSAFE + "]")
# The same, and the "_" of a literal _xHHHH_, which a reader would decode.
_XML_ESCAPE_RE = re.compile("_(?=x[0-9A-Fa-f]{4}_)|[" + _XML_UNSAFE + "]")


def _xml_text(v):
    # Written as the application's own workbooks write them (_x0001_, _x005F_x0041_), which
    # Excel and our reader read back as the text.
    return _XML_ESCAPE_RE.sub(lambda m: "_x%04X_" % ord(m.group(0)), v)


def _formula_text(v):
    # A text as a formula's literal: quotes doubled, what XML cannot hold through CHAR().
    parts, at = [], 0
    for m in _XML_UNSAFE_RE.finditer(v):
        code = ord(m.group(0))
        parts += ['"%s"' % v[at:m.start()].replace('"', '""'), ("CHAR(%d)" if code < 128 else "UNICHAR(%d)") % code]
        at = m.end()
    parts.append('"%s"' % v[at:].replace('"', '""'))
    return "&".join(p for p in parts if p != '""') or '""'


def _texts_as_text(ws, values):
    # A text is written as text, as the application's own workbooks hold it: openpyxl would
    # write one beginning with "=" as a formula and one such as "#N/A" as an error.
    from openpyxl.cell.cell import Cell
    out = []
    for v in values:
        if isinstance(v, str):
            v = Cell(ws, value=_xml_text(v))
            v.data_type = "s"
        out.append(v)
    return out


def _cell(v):
    # A value openpyxl writes: Python scalars, naive date-times, None for a gap.
    import datetime
    if v is None or v is pd.NaT or v is pd.NA:
        return None
    if isinstance(v, pd.Timestamp):
        return (v.tz_localize(None) if v.tzinfo else v).to_pydatetime()
    if hasattr(v, "item"):
        v = v.item()
    if isinstance(v, float) and v != v:
        return None
    if isinstance(v, (bool, int, float, str)):
        return v
    if isinstance(v, datetime.datetime):
        return v.replace(tzinfo=None)
    if isinstance(v, (datetime.date, datetime.time)):
        return v
    return str(v)


def _prediction_name(conf, taken):
    kind = (conf.get("problem_type") or "").upper()
    target = conf.get("target")
    name = ("predicted " + str(target) if target else "anomaly" if kind == "ANOMALY"
            else "segment" if kind == "CLUSTERING" else "prediction")
    base, i = name, 1
    while name in taken:
        name = "%s_%d" % (base, i)
        i += 1
    return name


def export_workbook(df, model_path="", conf_json="{}", xl_path="", model_sha256=""):
    """The model's workbook: the rows given with the model's prediction beside them (sheet
    "data"), and the model's description as its result page shows it (sheet "model")."""
    from openpyxl import Workbook
    conf = json.loads(conf_json)
    kind = (conf.get("problem_type") or "").upper()
    target = conf.get("target")
    if kind == "TIME_SERIES":
        features = [conf.get("time_feature")] if conf.get("time_feature") else []
    else:
        features = [str(c) for c in (conf.get("features_list") or [])]
    missing = [c for c in features if c not in df.columns]
    if missing:
        raise ValueError("The worksheet lacks the model's columns: " + ", ".join(missing))
    cols = features + ([target] if target and target in df.columns and target not in features else [])
    name = _prediction_name(conf, set(cols))
    if kind == "TIME_SERIES":
        out = predict(df[cols], model_path=model_path, conf_json=conf_json, new_column_name=name,
                      column_list_json=json.dumps(features), model_sha256=model_sha256)
    else:
        got = predict(df[features], model_path=model_path, conf_json=conf_json, new_column_name=name,
                      column_list_json=json.dumps(features), model_sha256=model_sha256)
        out = df[cols].copy()
        out[name] = got[name].values
    wb = Workbook()
    ws = wb.active
    ws.title = "data"
    ws.append(_texts_as_text(ws, [str(c) for c in out.columns]))
    for row in out.itertuples(index=False, name=None):
        ws.append(_texts_as_text(ws, [_cell(v) for v in row]))
    ms = wb.create_sheet("model")
    for name, value in [("Model", conf.get("model_name") or ""), ("Kind", kind.replace("_", " ").capitalize()),
                        ("Algorithm", conf.get("final_model") or ""), ("Target", target or ""),
                        ("Features", ", ".join(features))]:
        ms.append(_texts_as_text(ms, [name, value]))
    score, excel_score = conf.get("score"), conf.get("excel_score")
    if kind == "CLASSIFICATION":
        if score is not None:
            ms.append(["Accuracy %", round(float(score) * 100, 2)])
        if excel_score is not None:
            ms.append(["Accuracy % of the Excel model", round(float(excel_score) * 100, 2)])
    elif kind == "REGRESSION":
        if score is not None:
            ms.append(["Mean Absolute Error (MAE)", float(score)])
        if excel_score is not None:
            ms.append(["Mean Absolute Error (MAE) of the Excel model", float(excel_score)])
    ms.append(["Rows", len(out)])
    wb.save(xl_path)
    return pd.DataFrame({"rows": [len(out)]})


_PREDICT_SLICE_ROWS = 65536


def _load_model(model_path, model_sha256):
    # The bytes loaded are the bytes checked: a file swapped after the check is not run.
    import io
    import joblib
    with open(model_path, "rb") as f:
        data = f.read()
    if hashlib.sha256(data).hexdigest() != model_sha256.lower():
        raise ValueError("The model file %s changed while it was being loaded; it was not loaded" % model_path)
    return joblib.load(io.BytesIO(data))


def predict(df, model_path="", conf_json="{}", new_column_name="prediction", column_list_json="[]",
            model_column_list_json="[]", horizon=0, model_sha256=""):
    conf = json.loads(conf_json)
    kind = (conf.get("problem_type") or "").upper()
    model = _load_model(model_path, model_sha256)
    columns = json.loads(column_list_json)
    model_columns = json.loads(model_column_list_json)
    if kind == "TIME_SERIES":
        out = df.copy()
        horizon = int(horizon or 12)
        series = model["series"]
        fc = _ts_forecast(model["method"], series.values, horizon, model["season"])
        future = pd.date_range(series.index[-1], periods=horizon + 1, freq=model["freq"])[1:]
        date_col = columns[0] if columns else model["date_col"]
        extra = pd.DataFrame({date_col: future})
        if pd.api.types.is_datetime64_any_dtype(out[date_col]) is False:
            extra[date_col] = extra[date_col].astype(str)
        out = pd.concat([out, extra], ignore_index=True)
        fitted = dict(zip(pd.to_datetime(future).astype(str), fc))
        keys = pd.to_datetime(out[date_col], errors="coerce").astype(str)
        out[new_column_name] = [fitted.get(k, np.nan) for k in keys]
        return out
    # Other kinds get the model's inputs only and give the new column only.
    if not columns:
        columns = conf.get("features_list") or list(df.columns)
    X = df if list(df.columns) == columns else df[columns]
    rename = bool(model_columns) and len(model_columns) == len(columns)
    # In slices: the pipeline's copies of its input stay the size of one slice.
    n = len(X)
    pred = None
    for start in range(0, n, _PREDICT_SLICE_ROWS):
        part = X.iloc[start:start + _PREDICT_SLICE_ROWS]
        if rename:
            part = part.set_axis(model_columns, axis=1)
        got = np.asarray(model.predict(part))
        if kind == "ANOMALY":
            got = (got == -1).astype("int64")
        if pred is None:
            pred = np.empty(n, dtype=object if got.dtype.kind in "USO" else got.dtype)
        pred[start:start + len(got)] = got
    if pred is None:
        pred = np.empty(0)
    return pd.DataFrame({new_column_name: pred})
)PY";

} // namespace velmora::worker::pybuild
