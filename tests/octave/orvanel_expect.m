function failures = orvanel_expect(failures, condition, varargin)
% Adds the message sprintf(VARARGIN{:}) to the cell FAILURES when
% CONDITION is false, so that a table of cases reports every failing case
% instead of stopping at the first.
  if ~condition
    failures{end + 1} = sprintf(varargin{:});
  end
end
