"""The analysis of Kestrin runs and experiments: the stylized facts of the
price series, the learning of the traders, their trees and wealth, as JSON,
CSV, PNG pictures and one self-contained HTML report."""


class AnalysisError(Exception):
    """Input the analysis cannot work from; the text names the file (and the
    line where known), what was expected and what was found."""
